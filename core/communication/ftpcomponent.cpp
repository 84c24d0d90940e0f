#include "communication/component.h"
