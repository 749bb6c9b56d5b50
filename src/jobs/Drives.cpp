#include "jobs/Drives.h"

#include <thread>

std::atomic<Drives*> theDrives{nullptr};

Drives::Drives(int queueCapacity)
    : writerQueue(queueCapacity),
      readerQueue(queueCapacity),
      sleep([](int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }) {}
