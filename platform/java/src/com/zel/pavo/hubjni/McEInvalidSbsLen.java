package com.zel.pavo.hubjni;

/** Client error 30. */
public class McEInvalidSbsLen extends com.zel.pavo.util.CuException {
    public McEInvalidSbsLen(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
