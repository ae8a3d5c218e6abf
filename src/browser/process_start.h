// The process's services as the module uses them: filled once, at the first
// call, from the process's objects (its settings, client facts, filter files,
// dictionary, filter manager and thread registry), which are created then
// if no one created them before; and the context of the module's tabs.
//
// Only the module's entry points (the helper object and the shell around it)
// call this; everything below them receives the services, or the members it
// needs, from its caller.
#pragma once

#include "browser/plugin_tab.h"
#include "server/process_services.h"

namespace veloxa {

// Never destroyed; every member set.
const ProcessServices& ProcessServicesForProcess();

// What a tab of the module works with: the process's services, its thread
// registry and its change counters, with the usual check interval.
TabContext TabContextForProcess();

}  // namespace veloxa
