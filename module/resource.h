// Identifiers of the module's resources, shared by resources.rc and the code.
#pragma once

// String table: the message shown when Windows Sockets cannot be started.
#define IDS_SOCKETS_INIT_FAILED 101
// Resource type "TYPELIB", id 1: the module's (empty) type library.
#define IDR_TYPELIB 1
