#include "melvark/cli/cli.h"
#include "melvark/video/picture_reader.h"

int main(int argc, char** argv) {
  // The picture reader lives in the video layer, above the commands' own: handed down here.
  return melvark::main(argc, argv, melvark::Handed{melvark::make::picture_reader()});
}
