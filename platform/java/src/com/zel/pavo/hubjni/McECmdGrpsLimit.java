package com.zel.pavo.hubjni;

/** Client error 13. */
public class McECmdGrpsLimit extends com.zel.pavo.util.CuException {
    public McECmdGrpsLimit(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
