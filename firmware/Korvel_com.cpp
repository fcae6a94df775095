// Service handler, serial-bus monitor and parameter storage that the main
// loop already calls. Each body below is still empty and says what it is missing.
#include "Korvel_com.h"

// Missing: frame decoding, commands, replies, receive housekeeping and the link guard.
void Service_Communication() {}

// Missing: building and queueing a reply frame.
void SC_send_data(int32_t, int32_t, int32_t, int32_t) {}

// Missing: the character commands of the serial-bus monitor.
void SerialBus_observer() {}

// Missing: formatting and queueing a value line.
void DisplayVallue(int32_t) {}

// Missing: reading, checking and applying the stored table.
void Parameter_Loading() {}

// Missing: the save sequence ending in a restart.
void Parameter_Saving() {}

// Missing: packing the working values into Params.
void MakeParamTab() {}

// Missing: applying Params to the working values.
void LoadParamTab() {}

// Missing: the factory defaults.
void DefaultParams() {}

// Missing: the sum and complement test.
int32_t TestCheckSum(const int32_t*, int32_t) { return 0; }
