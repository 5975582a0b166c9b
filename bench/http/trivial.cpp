// The baseline for start-up measurements: a program that does nothing.
int main() { return 0; }
