// What a new browser helper object records in the settings before it has a
// site: the tab count, and for the first tab (of the day, or after every tab
// was closed) the main process and thread, the module version and the
// installation identifier, the clean-up after an update and the daily
// exchange allowance.
#pragma once

#include "server/process_services.h"

namespace veloxa {

// Counts a new helper object in the tab-shared file of the settings of
// `services` (their client gives the installation identifier). For the first
// tab:
// records the calling process and thread as the main ones, stores
// "pluginversion" (marking the version changed) and "pluginuniqueid" (marking
// it new) when missing, drops "regdate", "pluginupdatetime",
// "pluginupdateversion" and "pluginupdateurl" when this start follows an
// update, calls `renew_exchange_day` and writes settings.ini. True iff it was
// the first tab.
bool RecordHelperObjectStart(const ProcessServices& services,
                             void (*renew_exchange_day)(CPluginSettings& settings));

}  // namespace veloxa
