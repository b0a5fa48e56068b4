// An empty entry point that does nothing and returns zero.
int main(){}
