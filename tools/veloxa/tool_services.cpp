/*
 * Wires one run's objects together and publishes their addresses through a single services struct.
 */
#include "tool_services.h"

namespace veloxa::tool {

ToolServices::ToolServices()
    : filter_files_(&manager_, &settings_), dictionary_(&settings_), blocking_(&settings_) {
  // Set here because the registry and blocking settings are constructed after the manager.
  manager_.SetTabRegistry(&threads_);
  manager_.SetBlockingSettings(&blocking_);
  services_.settings = &settings_;
  services_.client = &client_;
  services_.filter_files = &filter_files_;
  services_.dictionary = &dictionary_;
  services_.filter_manager = &manager_;
  services_.tabs = &threads_;
}

}  // namespace veloxa::tool
