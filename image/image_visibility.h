// Forced onto every image source (clang -include). Every declaration, extern
// ones included, gets hidden visibility, so clang reaches data and functions
// relative to the program counter instead of through a global offset table
// entry that would hold a link-time address.
#pragma GCC visibility push(hidden)
