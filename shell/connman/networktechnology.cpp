/*
 * Keeps one technology's property map current from its PropertyChanged signal, and sends scans
 * without blocking, reporting their end through scanFinished.
 */
#include "shell/connman/networktechnology.h"

#include "shell/connman/connmantypes.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDebug>

NetworkTechnology::NetworkTechnology(const QString &sPath, const QVariantMap &properties, QObject *pParent)
	: QObject(pParent), m_sPath(sPath), m_properties(properties), m_bus(ShellSystemBus())
{
	m_bus.connect(k_szConnmanService, m_sPath, k_szConnmanTechnologyInterface, "PropertyChanged", this,
				  SLOT(OnPropertyChanged(QString, QDBusVariant)));
}

void NetworkTechnology::scan()
{
	QDBusMessage call = QDBusMessage::createMethodCall(k_szConnmanService, m_sPath, k_szConnmanTechnologyInterface, "Scan");
	// A scan takes seconds; its end is only of interest to listeners of scanFinished.
	auto *pWatcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, 60000), this);
	connect(pWatcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *pCall) {
		pCall->deleteLater();
		if (pCall->isError())
			qWarning() << "Scan of" << m_sPath << "failed:" << pCall->error().message();
		// Emitted after an error or the 60000 ms timeout too, so a listener waiting for the end of
		// the scan is released either way.
		emit scanFinished();
	});
}

void NetworkTechnology::OnPropertyChanged(const QString &sName, const QDBusVariant &value)
{
	// Taken before the insert overwrites it: "Powered" announced again with the same value emits
	// nothing. Other properties are cached without a signal.
	const QVariant old = m_properties.value(sName);
	m_properties.insert(sName, value.variant());
	if (sName == "Powered" && old != value.variant())
		emit poweredChanged(value.variant().toBool());
}
