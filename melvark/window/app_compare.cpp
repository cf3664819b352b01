// The compare box's requests beyond a single row: the "All at once" bar, the lock boxes, the
// settings not on the panels, putting everything back and saving the result as a new preset.
// Everything lands in the edited sound behind the comparison's one undo step.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "melvark/window/app.h"

namespace melvark {
namespace {

// The settings not on the panels change the engine as a whole; it is rebuilt soon after.
constexpr auto kOffPanelRebuild = std::chrono::milliseconds(100);
constexpr double kSameValue = 1e-9;

}  // namespace

void App::compare_mix(double fraction) {
  if (!compare) return;
  compare->all_at_once = std::clamp(fraction, 0.0, 1.0);
  // `compare_set` never ends the comparison, but the rows are copied so that the loop reads
  // nothing it changes.
  const std::vector<std::pair<std::string, std::string>> rows = compare->differing;
  for (const auto& [panel, slider] : rows) {
    if (std::find(compare->locked.begin(), compare->locked.end(), slider) != compare->locked.end())
      continue;
    compare_set(slider, compare->all_at_once);
  }
}

void App::compare_lock(std::string_view slider) {
  if (!compare) return;
  std::vector<std::string>& locked = compare->locked;
  const auto at = std::find(locked.begin(), locked.end(), slider);
  if (at != locked.end()) {
    locked.erase(at);
  } else {
    locked.emplace_back(slider);
  }
}

std::vector<ParamId> App::compare_off_panel_params() const {
  std::vector<ParamId> out;
  if (!compare) return out;
  std::vector<bool> shown(kParamCount, false);
  for (const live::SliderGroup& group : live::compare_panels(compare->yours, compare->params))
    for (ParamId id : group.sliders) shown[id.row] = true;
  for (std::size_t i = 0; i < kParamCount; ++i)
    if (!shown[i]) out.push_back(ParamId{i});
  return out;
}

bool App::compare_off_panel_theirs() const {
  if (!compare) return false;
  for (ParamId id : compare_off_panel_params()) {
    if (!(std::abs(params.value(id) - compare->params.value(id)) <= kSameValue)) return false;
  }
  return true;
}

void App::compare_off_panel(bool theirs) {
  if (!compare) return;
  const std::vector<ParamId> off = compare_off_panel_params();
  if (off.empty()) return;
  if (!compare->taken) {
    push_undo();
    compare->taken = true;
  }
  const Params& source = theirs ? compare->params : compare->yours;
  for (ParamId id : off) (void)params.set(id, source.value(id));
  rebuild_at = now() + kOffPanelRebuild;
}

void App::compare_put_back() {
  if (!compare) return;
  if (!(params == compare->yours)) {
    if (!compare->taken) {
      push_undo();
      compare->taken = true;
    }
    params = compare->yours;
    rebuild_at = now();
  }
  compare->all_at_once = 0;
}

void App::compare_save_new() {
  end_compare();
  run_action(Action(ActionKind::SavePreset));
}

}  // namespace melvark
