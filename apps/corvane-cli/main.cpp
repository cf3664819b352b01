#include "melvark/cli/cli.h"

int main(int argc, char** argv) { return melvark::main(argc, argv); }
