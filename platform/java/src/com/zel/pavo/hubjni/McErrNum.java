package com.zel.pavo.hubjni;

import com.zel.pavo.util.CuErrorArg;

/** The error part of a response: number, failure identifier, message, arguments. */
public class McErrNum {
    private final int errNum;
    private final String ffdcId;
    private final String message;
    private final CuErrorArg[] args;

    public McErrNum(int errNum, String ffdcId, String message, CuErrorArg[] args) {
        this.errNum = errNum;
        this.ffdcId = ffdcId;
        this.message = message;
        this.args = args;
    }

    public int getErrNum() { return errNum; }

    public String getFfdcId() { return ffdcId; }

    public String getMessage() { return message; }

    public CuErrorArg[] getArgs() { return args; }
}
