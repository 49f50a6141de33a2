// The object that the test module files are made from: their .modinfo is added with objcopy.
int zorvvsmModuleBase() { return 0; }
