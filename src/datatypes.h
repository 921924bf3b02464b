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

// Takes back the newest entry (a share whose line never reached the pool); 1 when one was removed.
int drop_newest_int_fifo(IntFifo *fifo);
// Drops every entry: replies of a new connection never answer shares of an old one.
void clear_int_fifo(IntFifo *fifo);
