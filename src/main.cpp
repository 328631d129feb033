// Entry point placeholder; the GTK entry point replaces it.
int main() { return 0; }
