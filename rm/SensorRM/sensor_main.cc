// ZEL.SensorRMd: the sensor resource manager daemon.
#include "sensor_class.h"

int main() { return RMDRunDaemonV1(sensorFrame); }
