// Value records: creation, reference counts, string forms.
#include <gtest/gtest.h>

#include "moxInt.h"

TEST(MoxObj, NewObjIsEmptyPureString)
{
    Mox_Obj *objPtr = Mox_NewObj();
    EXPECT_EQ(objPtr->refCount, 0);
    EXPECT_EQ(objPtr->stringRep, moxEmptyStringRep);
    EXPECT_EQ(objPtr->length, 0);
    EXPECT_EQ(objPtr->type, nullptr);
    Mox_IncrRefCount(objPtr);
    Mox_DecrRefCount(objPtr);
}
