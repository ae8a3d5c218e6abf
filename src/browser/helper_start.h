// What a new browser helper object records in the settings before it has a
// site: the tab count, and for the first tab (of the day, or after every tab
// was closed) the main process and thread, the module version and the
// installation identifier, the clean-up after an update and the daily
// exchange allowance.
#pragma once

namespace veloxa {

class CPluginClient;
class CPluginSettings;

// Counts a new helper object in the tab-shared file. For the first tab:
// records the calling process and thread as the main ones, stores
// "pluginversion" (marking the version changed) and "pluginuniqueid" (marking
// it new) when missing, drops "regdate", "pluginupdatetime",
// "pluginupdateversion" and "pluginupdateurl" when this start follows an
// update, calls `renew_exchange_day` and writes settings.ini. True iff it was
// the first tab.
bool RecordHelperObjectStart(CPluginSettings& settings, CPluginClient& client,
                             void (*renew_exchange_day)(CPluginSettings& settings));

}  // namespace veloxa
