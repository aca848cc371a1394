// Link-rate readers: one per interface type, each yielding one sample.
#pragma once

#include "interface/interface.h"

rate_sample ethernet_metric(const char *name);
rate_sample other_metric(const char *name);
rate_sample wireless_metric(const interface_record *record);
rate_sample wds_metric(const interface_record *record);
rate_sample dwds_metric(const interface_record *record);
