// The container templates in one include.
#pragma once

#include "util/AttributedList.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"
#include "util/BitArray.h"
#include "util/GenericFunctor.h"
#include "util/ResourceAmount.h"
#include "util/Set.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"
#include "util/Vector.h"
#include "util/VectorArray.h"
#include "util/WqStream.h"
