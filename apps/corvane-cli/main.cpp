#include <iostream>

#include "apps/corvane-cli/video_loader.h"
#include "melvark-core/platform/thread.h"
#include "melvark/cli/cli.h"
#include "melvark/platform/console.h"

int main(int argc, char** argv) {
  // The console tool owns its process: its renders keep one heap for their worker threads.
  melvark::platform::limit_heap_arenas();
  // The picture reader lives in the video layer, above the commands' own: handed down here, from
  // the module that also makes videos.
  return melvark::main(melvark::platform::program_arguments(argc, argv), std::cout, std::cerr,
                       melvark::Handed{melvark::module_picture_reader()});
}
