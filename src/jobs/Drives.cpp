/*
 * Gives both waiting queues the same capacity and log.
 */
#include "jobs/Drives.h"

Drives::Drives(int queueCapacity, Clock& clock, Log& log)
    : writerQueue(queueCapacity, log), readerQueue(queueCapacity, log), clock_(clock) {}
