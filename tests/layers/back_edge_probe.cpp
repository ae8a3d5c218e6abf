// Built only by the layer tests: compiled as part of the filter engine it must
// fail, as part of the persistence layer it must build.
#include "persistence/plugin_settings.h"

namespace veloxa {
bool LayerProbe() {
  return CPluginSettings::HasInstance();
}
}  // namespace veloxa
