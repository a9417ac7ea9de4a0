package com.zel.pavo.hubjni;

/** Client error 28. */
public class McEInvalidDataType extends com.zel.pavo.util.CuException {
    public McEInvalidDataType(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
