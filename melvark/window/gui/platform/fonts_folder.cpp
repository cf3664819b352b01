// Linux has no system faces for the window: its carried fonts stand alone.
#include "melvark/window/gui/system_fonts.h"

namespace melvark::gui {

const SystemFaces& system_faces() {
  static const SystemFaces none;
  return none;
}

}  // namespace melvark::gui
