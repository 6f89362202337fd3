/* Resource and control IDs of Patch.exe, shared by the resource script and the program. */
#pragma once

#define IDD_ABOUTBOX 100
#define IDD_PATCH_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_FRAME 1000
#define IDC_GUIDE 1001
#define IDC_VERSION 1002
#define IDC_RIGHTS 1003
#define IDC_FOLDER 1004
#define IDC_INSTALLED 1005
#define IDC_FILE 1006

/* System-menu command that opens the version dialog. */
#define IDM_ABOUTBOX 0x0010
