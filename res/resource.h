// Identifiers of the Windows resources: the dialog templates, their controls
// and the program icon. Shared by the resource script and the shell code.
#pragma once

#define TBQ_IDI_APP 1

#define TBQ_IDD_HOST 100
#define TBQ_IDD_JOIN 101

#define TBQ_IDC_ADDRESS 1003
#define TBQ_IDC_PORT 1004
#define TBQ_IDC_DELAY 1005
#define TBQ_IDC_NOTE 1006
#define TBQ_IDC_COPY 1007
#define TBQ_IDC_LIST 1008
#define TBQ_IDC_LISTCAPTION 1009
