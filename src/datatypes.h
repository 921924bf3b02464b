#pragma once
#include <mutex>

#define INT_FIFO_SIZE 1000

struct IntFifo {
    int data[INT_FIFO_SIZE];
    int head;
    int tail;
    int count;
    std::mutex fifo_mutex;
};

void init_int_fifo(IntFifo *fifo);
int enqueue_int_fifo(IntFifo *fifo, int value);
int dequeue_int_fifo(IntFifo *fifo, int *value);
