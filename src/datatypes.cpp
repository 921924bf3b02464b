/*
 * A fixed ring of ints in which each operation holds the queue's own mutex from start to end. head
 * is the next slot to read, tail the next to write, and count tells full from empty, since head
 * equals tail in both cases. Adding to a full queue or taking from an empty one returns 0 and
 * changes nothing.
 */
#include "datatypes.h"

void init_int_fifo(IntFifo *fifo) {
    std::lock_guard<std::mutex> lock(fifo->fifo_mutex);
    fifo->count = 0;
    fifo->tail = 0;
    fifo->head = 0;
}

int enqueue_int_fifo(IntFifo *fifo, int value) {
    std::lock_guard<std::mutex> lock(fifo->fifo_mutex);
    if (fifo->count >= INT_FIFO_SIZE)
        return 0;
    fifo->data[fifo->tail] = value;
    fifo->tail = (fifo->tail + 1) % INT_FIFO_SIZE;
    fifo->count++;
    return 1;
}

int dequeue_int_fifo(IntFifo *fifo, int *value) {
    std::lock_guard<std::mutex> lock(fifo->fifo_mutex);
    if (fifo->count <= 0)
        return 0;
    *value = fifo->data[fifo->head];
    fifo->head = (fifo->head + 1) % INT_FIFO_SIZE;
    fifo->count--;
    return 1;
}

int drop_newest_int_fifo(IntFifo *fifo) {
    std::lock_guard<std::mutex> lock(fifo->fifo_mutex);
    if (fifo->count <= 0)
        return 0;
    // Adding the size first keeps the step back from going negative: tail 0 becomes 999, tail 5
    // becomes 4.
    fifo->tail = (fifo->tail + INT_FIFO_SIZE - 1) % INT_FIFO_SIZE;
    fifo->count--;
    return 1;
}

void clear_int_fifo(IntFifo *fifo) {
    std::lock_guard<std::mutex> lock(fifo->fifo_mutex);
    fifo->head = fifo->tail;
    fifo->count = 0;
}
