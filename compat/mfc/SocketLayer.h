// Stand-in for MFC's socket-layer start and end (Windows Sockets 2.2 underneath).
#pragma once

#include <windows.h>

// Starts the socket layer for the calling thread once; later calls on the same thread only
// report success. FALSE when the socket layer could not be started.
BOOL AfxSocketInit();

// Ends what AfxSocketInit started on the calling thread, and destroys the thread's socket
// notification window.
void AfxSocketTerm();

// Unregisters the notification window class; for the module's unload, after every thread that
// made sockets has ended its socket layer.
void AfxSocketClassEnd();
