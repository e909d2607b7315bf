// Links every object of one layer's library with only the layers below it:
// a call into a higher layer leaves a symbol undefined and fails the build.
int main() { return 0; }
