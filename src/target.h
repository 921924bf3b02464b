/*
 * Turns difficulties into targets and back, and ranks hashes against targets.
 */
#pragma once
#include <cstddef>
#include <cstdint>

uint8_t *target_from_pool_difficulty(double difficulty, size_t len);
int compare_target(uint8_t *hash, uint8_t *target, size_t len);
double difficulty_from_target(uint8_t *target, size_t len);
