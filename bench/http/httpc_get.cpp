// httpc-get URL: one GET through httpc, body to standard output; for
// comparing with `curl URL` on the command line. Exit 0 for status 200.
#include <iostream>

#include "internal/httpc/httpc.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: httpc-get URL\n";
    return 2;
  }
  httpc::Client client(std::chrono::seconds(30));
  httpc::Request r;
  r.url = argv[1];
  auto [resp, err] = client.Do(ctx::Context::Background(), r);
  if (err) {
    std::cerr << "error: " << err.Text() << "\n";
    return 1;
  }
  std::cout << resp.body;
  return resp.status == 200 ? 0 : 1;
}
