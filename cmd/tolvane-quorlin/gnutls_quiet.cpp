// Debian's libcurl (the OpenSSL flavour) brings GnuTLS along for LDAP and
// RTMP, which this program never speaks; GnuTLS asks this hook whether its
// load-time start-up should run, and skipping it keeps about 0.7 MB of its
// tables and the PKCS#11 modules it would open out of the resident agent.
// A libcurl built on GnuTLS starts it explicitly, which this does not stop.
#ifndef __APPLE__
extern "C" __attribute__((visibility("default"), used)) int _gnutls_global_init_skip() { return 1; }
#endif
