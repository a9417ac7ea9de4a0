package com.zel.pavo.util;

/** A typed value; getType gives its data type code. */
public abstract class PvDataType {
    public abstract int getType();
}
