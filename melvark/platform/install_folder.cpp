/*
 * Gives none on each call, without looking anything up.
 */
#include "melvark/platform/install_folder.h"

namespace melvark::platform {

std::optional<std::filesystem::path> installed_folder() { return std::nullopt; }

}  // namespace melvark::platform
