#pragma once
// TCPServer_: the listener, the connection table and the per-connection threads.
bool TCPServer_init();
bool TCPServer_connect();
void TCPServer_stop();
void TCPServer_cleanup();
