#pragma once
// DnsSd_: advertisement of the server on the local network.
bool DnsSd_start();
void DnsSd_stop();
