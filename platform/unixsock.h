// Named AF_UNIX sockets, shared by the mailslots (datagrams) and the named pipes (sequenced
// packets): the socket file's address, and binding a name whose file a reader or server that is
// gone may have left behind. Private to the platform layer.
#pragma once

#include <string>

#include <sys/socket.h>
#include <sys/un.h>

// The address of a socket file. 0, or -1 with 206 when the path does not fit.
int unix_Address(const std::string& file, struct sockaddr_un* sa, socklen_t* len);

// A new socket of the type (SOCK_DGRAM, SOCK_SEQPACKET) bound to the file. A stale file of the
// name (nobody accepts on it any more) is replaced; a live one gives 183, and so does a name that
// another process took meanwhile. The descriptor, or -1 with errno.
int unix_BindNamed(int type, const std::string& file);
