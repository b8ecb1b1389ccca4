// The crash reporter's exports (ZEDudUdadaza.dll), as the updater calls them.
#pragma once

#include "kqwin32/types.h"

extern "C" {
int KQ_SetBugReportRootDir(WCHAR *dir);
int KQ_SetPeerID(char *peer_id);
int KQ_SetReportShowMode(int mode);
int KQ_SetAlwaysSendReport(int always);
int KQ_InitBugHandler(WCHAR *product, WCHAR *program, int flags, WCHAR *product_name,
                      WCHAR *version);
}
