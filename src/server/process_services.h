// The objects a process works with: its settings, the facts about its client,
// its filter files, its dictionary, its filter manager and the registry that
// finds the tab of a browser thread.
//
// The module fills one set where it starts (from the process's objects), the
// command-line tool one over its data folder, and each test its own; every
// piece of code that works for the process receives the set, or the members
// it needs, from its caller and never looks the objects up itself.
//
// The set owns nothing: every object it names must outlive every user of the
// set. A user that needs a member requires it to be set.
#pragma once

namespace veloxa {

class CPluginClient;
class CPluginDictionary;
class CPluginFilterManager;
class CPluginSettings;
class FilterFiles;
class TabRegistry;

struct ProcessServices {
  CPluginSettings* settings = nullptr;
  CPluginClient* client = nullptr;
  FilterFiles* filter_files = nullptr;
  CPluginDictionary* dictionary = nullptr;
  CPluginFilterManager* filter_manager = nullptr;
  TabRegistry* tabs = nullptr;
};

}  // namespace veloxa
