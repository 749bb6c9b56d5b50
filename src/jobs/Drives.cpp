#include "jobs/Drives.h"

Drives::Drives(int queueCapacity, Clock& clock)
    : writerQueue(queueCapacity), readerQueue(queueCapacity), clock_(clock) {}
