// The remote-HID service. Stub bodies until the service code lands.
#include "streaming/client/castviewplayer.h"

void CStreamPlayer::OnRemoteHIDMessage(const CHIDMessageToRemote *pMsg)
{
	(void)pMsg;
}

void CStreamPlayer::UpdateHIDDeviceInfo()
{
}

void CStreamPlayer::UpdateHIDDeviceReports()
{
}
