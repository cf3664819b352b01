#include <iostream>

#include "apps/corvane-cli/video_loader.h"
#include "melvark/cli/cli.h"
#include "melvark/platform/console.h"

int main(int argc, char** argv) {
  // The picture reader lives in the video layer, above the commands' own: handed down here, from
  // the module that also makes videos.
  return melvark::main(melvark::platform::program_arguments(argc, argv), std::cout, std::cerr,
                       melvark::Handed{melvark::module_picture_reader()});
}
