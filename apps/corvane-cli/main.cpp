#include "melvark/cli/cli.h"
#include "apps/corvane-cli/video_loader.h"

int main(int argc, char** argv) {
  // The picture reader lives in the video layer, above the commands' own: handed down here, from
  // the module that also makes videos.
  return melvark::main(argc, argv, melvark::Handed{melvark::module_picture_reader()});
}
