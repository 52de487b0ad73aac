/*
 * Default read handlers: TCP input is framed by ReadTcpStream, and HTTP input is refused with -1.
 */
#include "net/transmitter_peer.h"

#include "net/stream_framer.h"

int CTransmitterPeer::OnTcpRead(CTcpSocket* socket) { return ReadTcpStream(socket, *this); }

int CTransmitterPeer::OnHttpRead(CHttpSocket*) { return -1; }
