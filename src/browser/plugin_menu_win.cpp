#include "browser/plugin_menu_win.h"

// windows.h first: the common-control and shell headers build on it.
#include <commctrl.h>
#include <shlwapi.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "browser/helper_registry_win.h"
#include "browser/plugin_class_win.h"
#include "browser/plugin_tab.h"
#include "browser/process_start.h"
#include "browser/status_bar_pane_win.h"
#include "filter/filter_manager.h"
#include "filter/url_helpers.h"
#include "persistence/plugin_dictionary.h"
#include "persistence/plugin_settings.h"
#include "platform/error_report.h"
#include "platform/win_owners.h"
#include "resource.h"
#include "server/main_thread.h"
#include "server/plugin_user_manager.h"

namespace veloxa {

using com::ComPtr;

namespace {

constexpr wchar_t kToolbarClass[] = L"ToolbarWindow32";
// Navigation flags: open in a new tab, else in a new window.
constexpr LONG kNewTab = 2048;
constexpr LONG kNewWindow = 1;
// Closer than this to the work area's right edge, the menu opens to the left
// of the command button's right end.
constexpr LONG kMenuRoomToTheRight = 150;
// The dictionary key of the "https" item's text.
constexpr wchar_t kBlockHttpsTextKey[] = L"MENU_BLOCK_HTTPS";

// The menu domain map: command id -> domain, refilled by every BuildMenu.
std::map<UINT, std::wstring>& MenuDomains() {
  static auto* domains = new std::map<UINT, std::wstring>;
  return *domains;
}

// The browser's address percent-decoded; empty when it cannot be read.
std::wstring BrowserAddress(IWebBrowser2* browser) {
  BSTR location = nullptr;
  if (FAILED(browser->get_LocationURL(&location)) || !location) return std::wstring();
  com::UniqueBstr owned(location);
  return DecodeUrl(std::wstring(location, ::SysStringLen(location)));
}

// The popup of the menu resource, detached from its menu bar (which is
// destroyed); null when it cannot be loaded.
platform::UniqueMenu LoadPluginPopup() {
  const platform::UniqueMenu bar(::LoadMenuW(ModuleInstance(), MAKEINTRESOURCEW(IDR_PLUGIN_MENU)));
  if (!bar) return platform::UniqueMenu();
  // A popup still in its bar goes with the bar.
  const HMENU popup = ::GetSubMenu(bar.get(), 0);
  if (!popup || !::RemoveMenu(bar.get(), 0, MF_BYPOSITION)) return platform::UniqueMenu();
  return platform::UniqueMenu(popup);
}

void SetItem(HMENU menu, UINT id, const std::wstring& text, UINT state) {
  MENUITEMINFOW item = {};
  item.cbSize = sizeof(item);
  item.fMask = MIIM_STATE | MIIM_STRING;
  item.fState = state;
  item.dwTypeData = const_cast<LPWSTR>(text.c_str());
  ::SetMenuItemInfoW(menu, id, FALSE, &item);
}

void SetItemState(HMENU menu, UINT id, UINT state) {
  MENUITEMINFOW item = {};
  item.cbSize = sizeof(item);
  item.fMask = MIIM_STATE;
  item.fState = state;
  ::SetMenuItemInfoW(menu, id, FALSE, &item);
}

// Navigate(address) with the flags variant (VT_I4 `flags`, or none when
// `flags` is 0).
HRESULT Navigate(IWebBrowser2* browser, const std::wstring& address, LONG flags) {
  com::UniqueBstr url(::SysAllocStringLen(address.data(), static_cast<UINT>(address.size())));
  if (!url) return E_OUTOFMEMORY;
  VARIANT flags_variant;
  ::VariantInit(&flags_variant);
  if (flags != 0) {
    flags_variant.vt = VT_I4;
    flags_variant.lVal = flags;
  }
  VARIANT empty;
  ::VariantInit(&empty);
  return browser->Navigate(url.get(), &flags_variant, &empty, &empty, &empty);
}

// In a new tab, else in a new window; the second failure's result.
HRESULT NavigateToNewTab(IWebBrowser2* browser, const std::wstring& address) {
  const HRESULT result = Navigate(browser, address, kNewTab);
  if (SUCCEEDED(result)) return result;
  return Navigate(browser, address, kNewWindow);
}

// The domain submenu under the item ID_MENU_DISABLE_ON of `menu`: the page's
// own domain first and default when it is a recent one, then the other
// recent domains, most recent first; checked where blocking is off. Each
// item's domain goes into the menu domain map. No submenu without recent
// domains.
void FillDomainSubmenu(HMENU menu, const std::wstring& page_domain, CPluginSettings* settings) {
  HMENU submenu = nullptr;
  UINT next_command = ID_MENU_DOMAIN_FIRST;
  auto add_domain = [&](const std::wstring& domain, bool is_default) {
    if (!submenu) {
      submenu = ::CreatePopupMenu();
      if (!submenu) return;
      MENUITEMINFOW item = {};
      item.cbSize = sizeof(item);
      item.fMask = MIIM_SUBMENU | MIIM_STATE;
      item.hSubMenu = submenu;
      item.fState = MFS_ENABLED;
      ::SetMenuItemInfoW(menu, ID_MENU_DISABLE_ON, FALSE, &item);
    }
    const UINT flags = MF_STRING | (settings->IsWhiteListedDomain(domain) ? MF_CHECKED : 0);
    ::AppendMenuW(submenu, flags, next_command, domain.c_str());
    if (is_default) ::SetMenuDefaultItem(submenu, next_command, FALSE);
    {
      std::lock_guard<std::recursive_mutex> lock(HelperRegistry::InstanceLock());
      MenuDomains()[next_command] = domain;
    }
    ++next_command;
  };
  const CPluginSettings::RecentDomains recent = settings->GetRecentDomains();  // oldest first
  if (IsValidDomain(page_domain)) {
    for (auto entry = recent.rbegin(); entry != recent.rend(); ++entry) {
      if (entry->first == page_domain) add_domain(page_domain, true);
    }
  }
  for (auto entry = recent.rbegin(); entry != recent.rend(); ++entry) {
    if (entry->first != page_domain) add_domain(entry->first, false);
  }
}

// Below the command button under `position` (the cursor), when it is a
// toolbar button of this process: moves `position` there and, close to the
// work area's right edge, to the button's right end with TPM_RIGHTALIGN in
// `alignment`. Leaves both as they are otherwise.
void PlaceAtCommandButton(POINT* position, UINT* alignment) {
  const HWND under = ::WindowFromPoint(*position);
  DWORD process_id = 0;
  if (!under || !::GetWindowThreadProcessId(under, &process_id) ||
      process_id != ::GetCurrentProcessId() || !::IsWindow(under)) {
    return;
  }
  wchar_t class_name[64] = {};
  ::GetClassNameW(under, class_name, 64);
  // Toolbar messages mean other things to other window classes.
  if (std::wstring(class_name) != kToolbarClass) return;
  POINT client = *position;
  ::ScreenToClient(under, &client);
  const int button =
      static_cast<int>(::SendMessageW(under, TB_HITTEST, 0, reinterpret_cast<LPARAM>(&client)));
  TBBUTTON info = {};
  RECT rect = {};
  if (button <= 0 ||
      !::SendMessageW(under, TB_GETBUTTON, static_cast<WPARAM>(button),
                      reinterpret_cast<LPARAM>(&info)) ||
      !::SendMessageW(under, TB_GETRECT, static_cast<WPARAM>(info.idCommand),
                      reinterpret_cast<LPARAM>(&rect))) {
    return;
  }
  POINT left_bottom = {rect.left, rect.bottom};
  ::ClientToScreen(under, &left_bottom);
  *position = left_bottom;
  RECT work_area = {};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work_area, 0);
  if (work_area.right - position->x < kMenuRoomToTheRight) {
    POINT right_bottom = {rect.right, rect.bottom};
    ::ClientToScreen(under, &right_bottom);
    *position = right_bottom;
    *alignment = TPM_RIGHTALIGN;
  }
}

}  // namespace

std::wstring MenuDomainForCommand(UINT command) {
  std::lock_guard<std::recursive_mutex> lock(HelperRegistry::InstanceLock());
  const auto& domains = MenuDomains();
  const auto found = domains.find(command);
  return found == domains.end() ? std::wstring() : found->second;
}

// ---- Building the menu ----------------------------------------------------------------

bool PluginMenu::Build(HMENU menu, const std::wstring& /*address*/) {
  {
    std::lock_guard<std::recursive_mutex> lock(HelperRegistry::InstanceLock());
    MenuDomains().clear();
  }
  CPluginTab* tab = HelperRegistry::GetTabByThread(::GetCurrentThreadId());
  if (!tab) return false;

  const ProcessServices& services = helper_.Services();
  CPluginDictionary* dictionary = services.dictionary;
  CPluginSettings* settings = services.settings;
  settings->RefreshTab();
  helper_.GetTab()->CheckSettingsVersion();
  auto text = [&](const wchar_t* key) { return dictionary->Lookup(key); };

  if (settings->IsPluginUpdateAvailable()) {
    SetItem(menu, ID_MENU_UPDATE, text(L"MENU_UPDATE"), MFS_ENABLED);
  } else {
    ::DeleteMenu(menu, ID_MENU_UPDATE, MF_BYCOMMAND);
  }

  SetItem(menu, ID_MENU_DISABLE_ON, text(L"MENU_DISABLE_ON"), MFS_GRAYED);
  FillDomainSubmenu(menu, tab->GetDocumentDomain(), settings);

  SetItem(menu, ID_MENU_INVITE_FRIENDS, text(L"MENU_INVITE_FRIENDS"), MFS_ENABLED);
  SetItem(menu, ID_MENU_FAQ, text(L"MENU_FAQ"), MFS_ENABLED);
  SetItem(menu, ID_MENU_ABOUT, text(L"MENU_ABOUT"), MFS_ENABLED);
  SetItem(menu, ID_MENU_FEEDBACK, text(L"MENU_FEEDBACK"), MFS_ENABLED);
  SetItem(menu, ID_MENU_SETTINGS, text(L"MENU_SETTINGS"), MFS_ENABLED);
  SetItem(menu, ID_MENU_ENABLE,
          text(settings->IsPluginEnabled() ? L"MENU_DISABLE" : L"MENU_ENABLE"), MFS_ENABLED);

  // Checked while "https" requests are examined too. A dictionary without
  // the text leaves the resource's own.
  const UINT https_state =
      MFS_ENABLED | (settings->GetBool(SETTING_BLOCK_HTTPS, false) ? MFS_CHECKED : MFS_UNCHECKED);
  const std::wstring https_text = text(kBlockHttpsTextKey);
  if (https_text != kBlockHttpsTextKey) {
    SetItem(menu, ID_MENU_BLOCK_HTTPS, https_text, https_state);
  } else {
    SetItemState(menu, ID_MENU_BLOCK_HTTPS, https_state);
  }
  return true;
}

// ---- Showing it and running the command ---------------------------------------------------

void PluginMenu::Display(platform::UniqueMenu menu, int x, int y, UINT alignment) {
  UINT command = 0;
  {
    const platform::UniqueWindow owner(::CreateWindowExW(
        0, kPaneWindowClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, ModuleInstance(), nullptr));
    if (!owner) return;
    command = static_cast<UINT>(::TrackPopupMenu(
        menu.get(), alignment | TPM_NONOTIFY | TPM_RETURNCMD, x, y, 0, owner.get(), nullptr));
    menu.reset();
  }

  const CommandPage page = RunCommand(command);
  helper_.InvalidateStatusBar();

  if (page.address.empty()) return;
  if (const ComPtr<IWebBrowser2> browser = helper_.GetBrowser()) {
    const HRESULT result = NavigateToNewTab(browser.Get(), page.address);
    if (FAILED(result)) {
      ReportError(static_cast<uint32_t>(result), PLUGIN_ERROR_NAVIGATION,
                  page.navigation_error_code, L"Navigation::Failed", false);
    }
  }
}

CommandPage PluginMenu::RunCommand(UINT command) {
  CPluginSettings* settings = helper_.Services().settings;
  CommandPage page;
  switch (command) {
    case ID_MENU_ABOUT:
      page = {GetAboutUrl(helper_.Services()), NAVIGATION_ERROR_ABOUT};
      break;
    case ID_MENU_INVITE_FRIENDS:
      page = {GetInvitationUrl(helper_.Services()), NAVIGATION_ERROR_INVITATION};
      break;
    case ID_MENU_SETTINGS:
      // Building the address asks for an exchange at the next start.
      page = {GetMySettingsUrl(helper_.Services()), NAVIGATION_ERROR_MY_SETTINGS};
      break;
    case ID_MENU_FAQ:
      page = {GetFaqUrl(helper_.Services()), NAVIGATION_ERROR_FAQ};
      break;
    case ID_MENU_FEEDBACK:
      page = {GetFeedbackUrl(helper_.GetTab()->GetDocumentUrl(), helper_.Services()),
              NAVIGATION_ERROR_FEEDBACK};
      break;
    case ID_MENU_ENABLE:
      settings->TogglePluginEnabled();
      HelperRegistry::SetNamespaceHandlerEnabled(settings->IsPluginEnabled());
      if (CPluginFilterManager* manager = helper_.Services().filter_manager) {
        manager->ClearWhitelistCache();
      }
      break;
    case ID_MENU_UPDATE:
      HelperRegistry::SetUpdateRequested(true);
      break;
    case ID_MENU_BLOCK_HTTPS:
      // Stored as every setting is (under the settings file's mutex, with
      // "settingsversion" raised); other processes use it when they next
      // register their handler, this one at once.
      settings->SetBool(SETTING_BLOCK_HTTPS, !settings->GetBool(SETTING_BLOCK_HTTPS, false));
      settings->Write();
      if (settings->IsPluginEnabled()) {
        HelperRegistry::SetNamespaceHandlerEnabled(false);
        HelperRegistry::SetNamespaceHandlerEnabled(true);
      }
      break;
    default:
      if (command >= ID_MENU_DOMAIN_FIRST && command <= ID_MENU_DOMAIN_LAST) {
        const std::wstring domain = MenuDomainForCommand(command);
        settings->AddWhiteListedDomain(
            domain,
            settings->IsWhiteListedDomain(domain) ? WHITELIST_REASON_ON : WHITELIST_REASON_OFF,
            /*pending=*/true);
        if (CPluginFilterManager* manager = helper_.Services().filter_manager) {
          manager->ClearWhitelistCache();
        }
      }
      break;
  }
  return page;
}

void PluginMenu::OpenAtPane() {
  CPluginTab* tab = helper_.GetTab();
  std::wstring address;
  if (const ComPtr<IWebBrowser2> browser = helper_.GetBrowser()) {
    address = BrowserAddress(browser.Get());
  } else {
    address = tab->GetDocumentUrl();
  }
  if (address != tab->GetDocumentUrl()) tab->SetDocumentUrl(address);

  platform::UniqueMenu popup = LoadPluginPopup();
  if (!popup) return;
  Build(popup.get(), address);

  POINT position = {};
  ::GetCursorPos(&position);
  const HWND pane_window = helper_.Pane().Window();
  RECT pane = {};
  if (pane_window && ::GetWindowRect(pane_window, &pane) && pane.left >= 0 && pane.top >= 0) {
    position = {pane.left, pane.top};
  }
  Display(std::move(popup), position.x, position.y, TPM_BOTTOMALIGN);
}

HRESULT PluginMenu::OpenAtCommandButton() {
  if (!helper_.GetBrowserHWND()) return E_FAIL;
  const std::wstring address = helper_.GetTab()->GetDocumentUrl();
  platform::UniqueMenu popup = LoadPluginPopup();
  if (!popup) return E_FAIL;
  Build(popup.get(), address);

  POINT position = {};
  ::GetCursorPos(&position);
  UINT alignment = 0;
  PlaceAtCommandButton(&position, &alignment);
  Display(std::move(popup), position.x, position.y, alignment);
  return S_OK;
}

// ---- Pages the main thread asks for ------------------------------------------------------

void PluginMenu::ShowRequestedPage(WPARAM panel) {
  const ComPtr<IWebBrowser2> browser = HelperRegistry::GetAsyncBrowser();
  if (!browser) return;
  const ProcessServices& services = ProcessServicesForProcess();
  CPluginSettings* settings = services.settings;
  if (panel == 1) {
    VARIANT_BOOL visible = VARIANT_TRUE;
    const HRESULT read = browser->get_StatusBar(&visible);
    if (FAILED(read)) {
      ReportError(static_cast<uint32_t>(read), PLUGIN_ERROR_UI, UI_ERROR_STATUS_BAR_STATE,
                  L"Class::Get statusbar state", false);
    } else if (visible == VARIANT_FALSE &&
               ::MessageBoxW(nullptr,
                             L"The plugin menu is located in the statusbar, would you like to "
                             L"enable Internet Explorer's statusbar?",
                             L"Enable status bar?", MB_YESNO) == IDYES) {
      const HRESULT shown = browser->put_StatusBar(VARIANT_TRUE);
      if (FAILED(shown)) {
        ReportError(static_cast<uint32_t>(shown), PLUGIN_ERROR_UI, UI_ERROR_SHOW_STATUS_BAR,
                    L"Class::Enable statusbar", false);
      }
    }
    const HRESULT navigated = Navigate(browser.Get(), GetWelcomeUrl(services), 0);
    if (FAILED(navigated)) {
      ReportError(static_cast<uint32_t>(navigated), PLUGIN_ERROR_NAVIGATION,
                  NAVIGATION_ERROR_WELCOME, L"Navigation::Welcome page failed", false);
    } else {
      InfoPanelShown(static_cast<uint16_t>(panel), *settings);
    }
    settings->SetUpdateOnStart(true);
    return;
  }
  const HRESULT navigated =
      NavigateToNewTab(browser.Get(), GetInfoUrl(static_cast<uint32_t>(panel), services));
  if (FAILED(navigated)) {
    ReportError(static_cast<uint32_t>(navigated), PLUGIN_ERROR_NAVIGATION, NAVIGATION_ERROR_INFO,
                L"Navigation::Info page failed", false);
  } else {
    InfoPanelShown(static_cast<uint16_t>(panel), *settings);
  }
}

}  // namespace veloxa
