#pragma once

// Package transform: the computation engine of charts and analyses.

#include "transform/kernels.h"
