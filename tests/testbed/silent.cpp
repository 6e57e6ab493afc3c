// A broken test program: it ends with exit code 0 and says nothing, whatever it is asked.
int main() { return 0; }
