package com.zel.pavo.hubjni;

/** Client error 24. */
public class McECmdTooLarge extends com.zel.pavo.util.CuException {
    public McECmdTooLarge(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
