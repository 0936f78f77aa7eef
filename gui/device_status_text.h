#pragma once

#include <string>

#include <QString>

class BaseDeviceInfo;
class CModel;
class ConnectionStatus;

// The parts of a device row's status line that name the device's connection.

// "Connected to ..." for a connected device, after "[R] " for a relayed link
// or "[U] " for a UDP one.
QString ConnectedToText(const BaseDeviceInfo& record, const CModel& model);

// "{in: 1.50 MB, out: 0.50 KB}" from the counters (kilobytes); empty without
// a status or with both counters 0.
QString TrafficText(const ConnectionStatus* status);
