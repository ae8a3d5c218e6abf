// Identifiers of veloxa.dll's resources, shared by veloxa.rc and the code that
// loads them.
#pragma once

// The status bar icons (16x16, 32 bits per pixel with alpha).
#define IDI_STATUS_OFF 300          // grey "no" sign: blocking off
#define IDI_STATUS_ACTIVE 301       // blue disc, yellow band, red stroke: blocking on the page
#define IDI_STATUS_WHITELISTED 302  // blue disc, yellow band: the page is whitelisted

// The plugin menu: one popup.
#define IDR_PLUGIN_MENU 120
#define ID_MENU_ABOUT 35001
#define ID_MENU_INVITE_FRIENDS 35002
#define ID_MENU_SETTINGS 35003
#define ID_MENU_ENABLE 35004
#define ID_MENU_FAQ 35007
#define ID_MENU_UPDATE 35008
#define ID_MENU_FEEDBACK 35013
#define ID_MENU_DISABLE_ON 35014
#define ID_MENU_BLOCK_HTTPS 35015  // checkable: "https" requests examined too

// The domain submenu's items take the ids from ID_MENU_DOMAIN_FIRST upward;
// the commands up to ID_MENU_DOMAIN_LAST are accepted.
#define ID_MENU_DOMAIN_FIRST 32779
#define ID_MENU_DOMAIN_LAST 32785

// The update offer (dialog 401) and the installer download (dialog 402).
#define IDD_UPDATE_DIALOG 401
#define IDC_UPDATE_NEW_VERSION 217
#define IDC_UPDATE_DO_YOU_WISH 218
#define IDD_DOWNLOAD_DIALOG 402
#define IDC_DOWNLOAD_PROGRESS 221
#define IDC_DOWNLOAD_INSTALL 222
#define IDC_DOWNLOAD_STATUS 223
