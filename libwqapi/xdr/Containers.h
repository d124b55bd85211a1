// The container templates in one include.
#pragma once

#include "base/AttributedList.h"
#include "base/BTree.h"
#include "base/BitArray.h"
#include "base/GenericFunctor.h"
#include "base/ResourceAmount.h"
#include "base/Set.h"
#include "base/SimpleVector.h"
#include "base/UiList.h"
#include "base/VectorArray.h"
#include "thread/BTreeManager.h"
#include "xdr/Vector.h"
#include "xdr/WqStream.h"
